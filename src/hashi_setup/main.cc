#include "hashi_setup/sequence.h"

int main(int argc, char** argv) { return sealkeep::runSealkeep(argc, argv); }
