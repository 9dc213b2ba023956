#include "driver/entry.h"
#include "framework/waitpolicy.h"

int main(int argc, char** argv) {
  parallel::ChooseWaitPolicy(argv);
  return RunTavrelrzo(argc, argv);
}
