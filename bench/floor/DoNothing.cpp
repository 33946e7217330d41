// Does nothing: linked with the program's shared libraries, its start and
// exit are the floor under the program's own start-up (the loader mapping
// and relocating the libraries, their initialisers, the process itself).
int main() { return 0; }
