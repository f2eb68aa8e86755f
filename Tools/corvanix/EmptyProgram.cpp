// `corvanix bench`'s floor for starting a process: a C++ program that does nothing, linked
// statically (no loader work), so a whole-process figure reads against what any start costs.
int main() { return 0; }
