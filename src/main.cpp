// Placeholder entry point until the session driver is wired in.
int main() { return 0; }
