/*
 * Prepares the process, then returns the exit status of RunTavrelrzo.
 */
#include "driver/entry.h"
#include "framework/processstart.h"

int main(int argc, char** argv) {
  StartProcess(argv);
  return RunTavrelrzo(argc, argv);
}
