// Staff authentication and access control. The concerns live in headers of
// their own; this header only gathers them for the modules that use several:
//
//   auth/login.hpp             login by client alias, the login brand, the
//                              stored password form, the truth tests
//   auth/session_context.hpp   the session payload and the request context
//   auth/menus.hpp             menus, menu icons and page grants
//   auth/team_restriction.hpp  the team restriction and the profile rules
//   auth/access.hpp            the access decision and access incidents
//   auth/client_address.hpp    the client address behind trusted proxies
//
// New code includes the header of the concern it uses.
#pragma once

#include "auth/access.hpp"
#include "auth/client_address.hpp"
#include "auth/login.hpp"
#include "auth/menus.hpp"
#include "auth/session_context.hpp"
#include "auth/team_restriction.hpp"
