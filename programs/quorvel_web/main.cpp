// Entry of the web program; the role comes from the file name it was started by.
#include <cstdio>

int main() {
  std::fputs("quorvel-web: entry not assembled yet\n", stderr);
  return 1;
}
