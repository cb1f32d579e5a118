#include "app/web_app.hpp"

namespace quorvel::web_app {

// The web application; route groups join it as their modules land.
std::shared_ptr<http::Application> build_web_app() { return std::make_shared<http::Application>(); }

}  // namespace quorvel::web_app
