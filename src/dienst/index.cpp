#include "dienst/index.hpp"

Response serve_index() { return not_built_yet("Index"); }
