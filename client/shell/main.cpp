// The program entry: everything happens in `run`.
#include "client/shell/run.hpp"

int main(int argc, char** argv) { return orvanta::client::shell::run(argc, argv); }
