// The installation as one include: its paths and packaged layout, the
// database configuration file and the session secret. A module that needs
// only one of them may include its header instead.
#pragma once

#include "config/config_error.hpp"
#include "config/database_file.hpp"
#include "config/paths.hpp"
#include "config/session_secret.hpp"
