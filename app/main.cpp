// The process entry: hands control to the application runner.
#include "app/lib.hpp"

int main(int argc, char** argv) { return app::run(argc, argv); }
