// `probe`: is a local service listening on 127.0.0.1:DEFAULT_PORT? Silent; 0 yes, 1 no.
#pragma once

int run_probe();
