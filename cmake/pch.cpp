// The source file of the targets that build the shared precompiled headers
// (one of them is a program, so it has a main function).
int main() { return 0; }
