// Placeholder driver; replaced by the program's own run order.
int main() { return 0; }
