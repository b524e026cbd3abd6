#!/usr/bin/python3
"""Writes the speech detector's network for 16 kHz only: tools/make_vad_16k.py IN OUT

The shipped network takes its sample rate as an input and keeps its layers inside a branch on
it, with more branches inside on tensor shapes. ONNX Runtime runs every branch as a graph of
its own and allocates for it on every run. With the rate fixed at 16 000 and the shapes fixed
at what the engine feeds (input [1, 576], state [2, 1, 128]) every branch condition is known
in advance, so this keeps the taken branches inlined, folds what the fixed shapes decide and
drops the `sr` input. The weights and the arithmetic stay as they are.
"""
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, mapping, numpy_helper, shape_inference

SHAPES = {"input": [1, 576], "state": [2, 1, 128]}
RATE = 16000


def attr(node, name, default=None):
    for a in node.attribute:
        if a.name == name:
            return helper.get_attribute_value(a)
    return default


def fold(node, values, shapes):
    """The outputs of node when they follow from known values and shapes, else None."""
    op = node.op_type
    ins = list(node.input)
    if op == "Constant":
        return [numpy_helper.to_array(attr(node, "value"))]
    if op == "Shape":
        s = shapes.get(ins[0])
        if s is None or any(d is None for d in s):
            return None
        return [np.array(s, dtype=np.int64)]
    if op == "Size":
        s = shapes.get(ins[0])
        if s is None or any(d is None for d in s):
            return None
        return [np.array(int(np.prod(s)), dtype=np.int64)]
    if any(i and i not in values for i in ins):
        return None
    v = [values[i] if i else None for i in ins]
    if op == "Identity":
        return [v[0]]
    if op == "Gather":
        return [np.take(v[0], v[1], axis=attr(node, "axis", 0))]
    if op == "Equal":
        return [np.equal(v[0], v[1])]
    if op == "Not":
        return [np.logical_not(v[0])]
    if op == "Cast":
        to = mapping.TENSOR_TYPE_TO_NP_TYPE[attr(node, "to")]
        return [v[0].astype(to)]
    if op == "Unsqueeze":
        out = v[0]
        rank = out.ndim + len(v[1])
        for a in sorted(int(x) % rank for x in v[1]):
            out = np.expand_dims(out, a)
        return [out]
    if op == "Squeeze":
        if len(v) > 1 and v[1] is not None:
            axes = tuple(int(x) % v[0].ndim for x in v[1])
            return [np.squeeze(v[0], axis=axes)]
        return [np.squeeze(v[0])]
    if op == "Concat":
        return [np.concatenate(v, axis=attr(node, "axis"))]
    if op == "Reshape":
        return [np.reshape(v[0], [int(d) if d != 0 else v[0].shape[i] for i, d in enumerate(v[1])])]
    if op == "ConstantOfShape":
        t = attr(node, "value")
        fill = numpy_helper.to_array(t) if t is not None else np.zeros(1, np.float32)
        return [np.full([int(d) for d in v[0]], fill.reshape(-1)[0], dtype=fill.dtype)]
    if op == "Slice":
        data, starts, ends = v[0], v[1], v[2]
        axes = v[3] if len(v) > 3 and v[3] is not None else range(len(starts))
        steps = v[4] if len(v) > 4 and v[4] is not None else [1] * len(starts)
        index = [slice(None)] * data.ndim
        for s, e, a, st in zip(starts, ends, axes, steps):
            index[int(a) % data.ndim] = slice(int(s), int(e), int(st))
        return [data[tuple(index)]]
    if op == "Transpose":
        return [np.transpose(v[0], attr(node, "perm"))]
    return None


def inline_if(node, cond):
    """The nodes of the branch an If with a known condition takes, ending in its outputs."""
    branch = attr(node, "then_branch" if cond else "else_branch")
    nodes = list(branch.node)
    for inner, outer in zip(branch.output, node.output):
        nodes.append(helper.make_node("Identity", [inner.name], [outer]))
    return nodes


def as_constant(node, values):
    if node.op_type == "Constant" or len(node.output) != 1 or node.output[0] not in values:
        return node
    name = node.output[0]
    return helper.make_node("Constant", [], [name], value=numpy_helper.from_array(values[name], name))


def shapes_of(graph_nodes, inputs, outputs, opset):
    g = helper.make_graph(graph_nodes, "probe", inputs, outputs)
    m = helper.make_model(g, opset_imports=opset)
    m.ir_version = 8
    inferred = shape_inference.infer_shapes(m, data_prop=True)
    out = {}
    for vi in list(inferred.graph.value_info) + list(inferred.graph.input) + list(
        inferred.graph.output
    ):
        t = vi.type.tensor_type
        if t.HasField("shape"):
            out[vi.name] = [d.dim_value if d.HasField("dim_value") else None for d in t.shape.dim]
    return out


def main(src, dst):
    model = onnx.load(src)
    top = model.graph
    # The top level compares sr with 16000 and branches on the result.
    (branch_node,) = [n for n in top.node if n.op_type == "If"]
    rate_const = [n for n in top.node if n.op_type == "Constant"]
    assert int(numpy_helper.to_array(attr(rate_const[0], "value"))) == RATE
    nodes = inline_if(branch_node, True)
    nodes += [n for n in top.node if n.op_type == "Identity"]

    inputs = [
        helper.make_tensor_value_info(name, TensorProto.FLOAT, shape)
        for name, shape in SHAPES.items()
    ]
    outputs = [
        helper.make_tensor_value_info("output", TensorProto.FLOAT, [1, 1]),
        helper.make_tensor_value_info("stateN", TensorProto.FLOAT, [2, 1, 128]),
    ]
    opset = list(model.opset_import)

    # Fold until nothing changes: a decided branch brings new nodes to fold. What the last
    # round folded is a constant for the shape inference of the next, so that shapes behind a
    # Pad or a Reshape are known too.
    values = {}
    while True:
        nodes = [as_constant(n, values) for n in nodes]
        shapes = shapes_of(nodes, inputs, outputs, opset)
        for name, shape in SHAPES.items():
            shapes[name] = shape
        values = {}
        changed = False
        out_nodes = []
        for n in nodes:
            if n.op_type == "If" and n.input[0] in values:
                out_nodes += inline_if(n, bool(np.asarray(values[n.input[0]]).reshape(-1)[0]))
                changed = True
                continue
            r = fold(n, values, shapes)
            if r is not None:
                for name, val in zip(n.output, r):
                    values[name] = np.asarray(val)
            out_nodes.append(n)
        nodes = out_nodes
        if not changed:
            break

    # What was folded becomes a constant where something still reads it; the rest goes.
    needed = {o.name for o in outputs}
    kept = []
    for n in reversed(nodes):
        if not any(o in needed for o in n.output):
            continue
        if n.op_type != "Constant" and all(o in values for o in n.output):
            for o in n.output:
                kept.append(
                    helper.make_node(
                        "Constant", [], [o], value=numpy_helper.from_array(values[o], o)
                    )
                )
            continue
        kept.append(n)
        for i in n.input:
            if i:
                needed.add(i)
        for a in n.attribute:
            assert a.type != onnx.AttributeProto.GRAPH, f"an undecided branch: {n.name}"
    kept.reverse()

    graph = helper.make_graph(kept, "speech_detector_16k", inputs, outputs)
    out = helper.make_model(graph, opset_imports=opset, producer_name="make_vad_16k")
    out.ir_version = model.ir_version
    onnx.checker.check_model(out)
    onnx.save(out, dst)


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit("usage: make_vad_16k.py IN OUT")
    main(sys.argv[1], sys.argv[2])
