// Linked with every object of one library and what that library declares it needs, and
// nothing else: it builds only while the library stands on the layers below it alone.
int main() { return 0; }
