// The preview tests' shared environment (data folder, certificate) built into this program too.
#include "preview_local/apoio.cpp"
