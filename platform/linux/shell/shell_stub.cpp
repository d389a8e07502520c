#include "lib/app.hpp"

namespace tarno {

// Placeholder until the GTK shell lands.
Result<int> run_application(AppBuilder, std::shared_ptr<const AppContext>) {
  return Error{ErrorKind::other, "no desktop shell in this build"};
}

}  // namespace tarno
