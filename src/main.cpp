/*
 * Starts the application through lib::iniciar_app; main then returns 0.
 */
#include "lib/iniciar.hpp"

int main() { lib::iniciar_app(); }
