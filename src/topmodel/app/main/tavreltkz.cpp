#include "topmodel/app/modappli.h"

int main(int argc, char** argv) { return RunTavreltkz(argc, argv); }
