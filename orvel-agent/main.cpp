#include "orvel-agent/session.hpp"

int main(int argc, char** argv) { orvel::agent::agent_main(argc, argv); }
