/*
 * Passes the process arguments straight to the agent's entry point.
 */
#include "orvel-agent/session.hpp"

int main(int argc, char** argv) { return orvel::agent::agent_main(argc, argv); }
