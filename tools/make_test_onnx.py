#!/usr/bin/python3
"""Writes small ONNX networks for the tests: tools/make_test_onnx.py OUT_DIR

affine.onnx  inputs x float[1,4], n int64[1]; outputs y = x * 2 + 1 (float[1,4]),
             m = n + 3 (int64[1]). Every value is exact in binary floating point, so the tests
             compare bit for bit.
"""
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper


def affine():
    two = numpy_helper.from_array(np.array([2.0], dtype=np.float32), "two")
    one = numpy_helper.from_array(np.array([1.0], dtype=np.float32), "one")
    three = numpy_helper.from_array(np.array([3], dtype=np.int64), "three")
    nodes = [
        helper.make_node("Mul", ["x", "two"], ["x2"]),
        helper.make_node("Add", ["x2", "one"], ["y"]),
        helper.make_node("Add", ["n", "three"], ["m"]),
    ]
    graph = helper.make_graph(
        nodes,
        "affine",
        [
            helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 4]),
            helper.make_tensor_value_info("n", TensorProto.INT64, [1]),
        ],
        [
            helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 4]),
            helper.make_tensor_value_info("m", TensorProto.INT64, [1]),
        ],
        [two, one, three],
    )
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    return model


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    onnx.save(affine(), os.path.join(out, "affine.onnx"))


if __name__ == "__main__":
    main()
