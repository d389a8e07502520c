#include "common/result.hpp"

#include <cstring>

namespace tarno {

Error Error::from_errno(int err) {
  char buf[256];
  // GNU strerror_r returns the message, which may or may not live in buf.
  const char* msg = strerror_r(err, buf, sizeof buf);
  return Error{ErrorKind::os, std::string(msg) + " (os error " + std::to_string(err) + ")"};
}

}  // namespace tarno
