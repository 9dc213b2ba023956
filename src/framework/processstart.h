// What both programs do first in main, before they open any file or start themselves again.
#pragma once

// Standard input, output and error that the process was started without (a closed descriptor 0, 1 or 2)
// are opened on /dev/null: else the first file the program opens would take the descriptor, and the
// console's lines would land inside the diagnostics file or an output. Then the stop signals are held
// across the restart that chooses the threads' wait policy (parallel::ChooseWaitPolicy, which may not
// return) and handled from then on (InstallSignalHandlers): a signal at any moment after this is answered
// at the run's next safe point.
void StartProcess(char** argv);

// The first part of StartProcess, on its own for the tests.
void OpenClosedStandardStreams();
