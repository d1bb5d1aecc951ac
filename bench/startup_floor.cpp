// The floor of the start-up benchmark (bench/startup): a program that does
// nothing, linked against the same shared libraries as ferrow, so that its
// time is what loading and starting those libraries costs.
int main() { return 0; }
