#include "lib/iniciar.hpp"

int main(int argc, char** argv) {
    lib::iniciar_app(argc, argv);
}
