/*
 * Checks service descriptions against DNS-SD naming limits before they reach a daemon, and looks
 * up TXT properties by key. make_service_description checks the service type, instance name, host
 * name and each TXT property in that order, and returns an invalid_data error at the first
 * failure. Only after every check passes are the parts moved into the description. Key comparison
 * folds ASCII letters only, so all other bytes must match exactly.
 */
#include "discovery/mdns.hpp"

#include "common/utf8.hpp"

namespace tarno {

namespace {

// The DNS limit on one label, in bytes.
constexpr size_t kMaxLabel = 63;
// Key, "=" and value are sent as one length-prefixed string of at most 255 bytes.
constexpr size_t kMaxTxtEntry = 255;
constexpr std::string_view kLocal = ".local.";

// Only A to Z are folded; every other byte, including UTF-8, is unchanged.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_key(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

bool host_label_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

Error invalid(std::string what) { return Error::make(ErrorKind::invalid_data, std::move(what)); }

// Strictly longer, so ".local." alone is rejected: a label must precede it.
bool ends_with_local(std::string_view s) { return s.size() > kLocal.size() && s.ends_with(kLocal); }

// "_name._udp.local." or "_name._tcp.local."
bool valid_service_type(std::string_view t) {
  if (!ends_with_local(t)) return false;
  // head is e.g. "_parcelry._udp"; splitting at the first dot gives name "_parcelry" and proto
  // "_udp", and any further dot stays in proto and fails the comparison.
  std::string_view head = t.substr(0, t.size() - kLocal.size());
  const size_t dot = head.find('.');
  if (dot == std::string_view::npos) return false;
  std::string_view name = head.substr(0, dot), proto = head.substr(dot + 1);
  // At least the underscore and one more character.
  if (name.size() < 2 || name.size() > kMaxLabel || name[0] != '_') return false;
  for (char c : name.substr(1)) {
    if (!host_label_char(c)) return false;
  }
  return proto == "_udp" || proto == "_tcp";
}

}  // namespace

std::optional<std::string> ServiceDescription::txt_value(std::string_view key) const {
  for (const auto& p : txt) {
    // The first match wins; later properties with the same key are never returned.
    if (same_key(p.key, key)) return p.value;
  }
  return std::nullopt;
}

Result<ServiceDescription> make_service_description(std::string service_type, std::string instance_name,
                                                    std::string host_name,
                                                    std::vector<asio::ip::address> addresses, uint16_t port,
                                                    std::vector<TxtProperty> txt) {
  if (!valid_service_type(service_type)) return invalid("invalid service type: " + service_type);
  // Any valid UTF-8 is allowed, counted in bytes rather than characters.
  if (instance_name.empty() || instance_name.size() > kMaxLabel || !utf8::valid(instance_name)) {
    return invalid("invalid instance name");
  }
  if (!ends_with_local(host_name)) return invalid("invalid host name: " + host_name);
  // host_label is the host name without ".local."; since host_label_char rejects ".", a name with
  // several labels before ".local." fails.
  std::string_view host_label(host_name.data(), host_name.size() - kLocal.size());
  if (host_label.empty() || host_label.size() > kMaxLabel) return invalid("invalid host name: " + host_name);
  for (char c : host_label) {
    if (!host_label_char(c)) return invalid("invalid host name: " + host_name);
  }
  for (const auto& p : txt) {
    if (p.key.empty()) return invalid("empty TXT key");
    for (char c : p.key) {
      // Printable ASCII 0x20 to 0x7e, except "=".
      if (c < 0x20 || c > 0x7e || c == '=') return invalid("invalid TXT key: " + p.key);
    }
    // Key, "=" and value together: "name" (4) + 1 + 250 = 255 passes, which is the limit that
    // discovery's name cut keeps to.
    if (p.key.size() + 1 + p.value.size() > kMaxTxtEntry) return invalid("TXT property too long: " + p.key);
  }
  ServiceDescription d;
  d.service_type = std::move(service_type);
  d.instance_name = std::move(instance_name);
  d.host_name = std::move(host_name);
  d.addresses = std::move(addresses);
  d.port = port;
  d.txt = std::move(txt);
  return d;
}

}  // namespace tarno
