// The program entry of tavrelrzo as a function, so that tests can run it in-process where they need to.
#pragma once

// Runs every control file named on the command line, one model run each; returns the exit status.
int RunTavrelrzo(int argc, char** argv);
