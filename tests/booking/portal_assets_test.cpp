// The portal's static challenge script is the guard's own solver, so the
// page and the guard never disagree on the proof.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "public_portal/challenge_script.hpp"

namespace {

TEST(PortalAssets, ChallengeScriptIsTheGuardsSolver) {
  std::ifstream in(std::string(QUORVEL_SOURCE_DIR) + "/public/js/captcha_publico.js");
  ASSERT_TRUE(in) << "public/js/captcha_publico.js";
  std::stringstream text;
  text << in.rdbuf();
  const std::string file = text.str();
  const std::string script = quorvel::public_portal::SCRIPT_DO_DESAFIO;
  ASSERT_GE(file.size(), script.size());
  EXPECT_EQ(file.substr(file.size() - script.size()), script);
}

}  // namespace
