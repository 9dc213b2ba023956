/*
 * Prepares the process, then returns RunTavreltkz's result as exit status.
 */
#include "framework/processstart.h"
#include "topmodel/app/modappli.h"

int main(int argc, char** argv) {
  StartProcess(argv);
  return RunTavreltkz(argc, argv);
}
