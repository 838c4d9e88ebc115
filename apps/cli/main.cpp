// The vexlo program: one subcommand per tool, on the command line of commands.cpp.
#include "apps/cli/commands.h"

int main(int argc, char** argv)
{
    return RunCommandLine(argc, argv);
}
