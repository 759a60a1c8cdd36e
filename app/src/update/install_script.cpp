#include "update/install_script.hpp"

#include <vector>

#include "tindrell/text.hpp"
#include "tindrell/utf8.hpp"
#include "update/admin_script.hpp"
#include "update/constants.hpp"

namespace tindrell::app {

namespace {

std::string sibling(const std::string &bundle, std::string_view suffix) {
  auto slash = bundle.rfind('/');
  std::string parent = slash == std::string::npos ? "" : bundle.substr(0, slash + 1);
  std::string name = slash == std::string::npos ? bundle : bundle.substr(slash + 1);
  return parent + "." + name + std::string(suffix);
}

std::string join(const std::vector<std::string> &parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += "; ";
    out += parts[i];
  }
  return out;
}

} // namespace

std::string staged_bundle_path(const std::string &bundle) { return sibling(bundle, ".new"); }
std::string parked_bundle_path(const std::string &bundle) { return sibling(bundle, ".old"); }

std::string update_admin_script(const UpdateScriptInput &input) {
  std::string bundle = lossy_utf8(input.bundle.string());
  std::string Z = shell_quote(lossy_utf8(input.archive.string()));
  std::string H = shell_quote(input.sha256);
  std::string F = shell_quote(archive_version_file());
  std::string V = shell_quote(input.version);
  std::string P = shell_quote(bundle);
  std::string N = shell_quote(bundle_file_name());
  std::string NEW = shell_quote(staged_bundle_path(bundle));
  std::string OLD = shell_quote(parked_bundle_path(bundle));

  return join({
      "set -e",
      "D=$(mktemp -d /var/tmp/tindrell-update.XXXXXX)",
      "trap 'rm -rf \"$D\"' EXIT",
      "cp " + Z + " \"$D/archive\"",
      "[ \"$(/usr/bin/shasum -a 256 \"$D/archive\" | cut -d' ' -f1)\" = " + H + " ]",
      "mkdir \"$D/x\"",
      "/usr/bin/ditto -x -k \"$D/archive\" \"$D/x\"",
      // Blanks and line ends are trimmed at both ends, as the app's own check
      // before the prompt does, so both read VERSION alike.
      "v=$(cat \"$D/x/\"" + F + "); v=${v#\"${v%%[![:space:]]*}\"}; v=${v%\"${v##*[![:space:]]}\"}; [ \"$v\" = " + V +
          " ]",
      // The new bundle is complete beside the old one before either moves,
      // and the old one comes back when the second rename fails: no failure
      // leaves the Mac without a working app.
      "NEW=" + NEW + "; OLD=" + OLD +
          "; trap 'rm -rf \"$D\" \"$NEW\"' EXIT; rm -rf \"$NEW\" \"$OLD\"; /usr/bin/ditto \"$D/x/\"" + N +
          " \"$NEW\"; /usr/bin/xattr -cr \"$NEW\"; mv " + P + " \"$OLD\"; mv \"$NEW\" " + P + " || { mv \"$OLD\" " + P +
          "; exit 1; }; rm -rf \"$OLD\"; /bin/bash " + P + "/Contents/Resources/install-daemon.sh",
  });
}

} // namespace tindrell::app
