#include "framework/waitpolicy.h"
#include "topmodel/app/modappli.h"

int main(int argc, char** argv) {
  parallel::ChooseWaitPolicy(argv);
  return RunTavreltkz(argc, argv);
}
