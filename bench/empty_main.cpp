/* The floor that every benchmark figure is compared with. */
int main() { return 0; }
