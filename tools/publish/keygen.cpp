// patch-publish's keygen command: a new key pair for signing the lists.
#include <string>

#include "platform/file_ops.h"
#include "publish/list_signer.h"
#include "publish/paths.h"
#include "publish/publisher.h"

namespace launcher::publish {

namespace fs = std::filesystem;

// The bit count is checked here as well as on the command line, before any directory is made.
int Keygen(const fs::path& dir, int bits, bool force, Console& console) {
  if (bits != 1024 && bits != 2048) {
    console.Problem("keygen: --bits must be 1024 or 2048");
    return 1;
  }
  std::error_code ec;
  fs::create_directories(dir, ec);
  const fs::path privatePath = dir / "private.pem";
  const fs::path publicPath = dir / "public.pem";
  // Both paths are checked before either is written, so without --force an existing key leaves
  // both files untouched.
  for (const fs::path& path : {privatePath, publicPath}) {
    if (!force && fs::exists(path, ec)) {
      console.Problem("keygen: " + path.string() + " exists; pass --force to replace it");
      return 1;
    }
  }
  std::string error;
  const auto signer = ListSigner::Generate(bits, error);
  // When Generate fails, both stay empty and `error` holds its reason. An empty `error` means only
  // the PEM export failed.
  const auto privatePem = signer ? signer->PrivateKeyPem() : std::nullopt;
  const auto publicPem = signer ? signer->PublicKeyPem() : std::nullopt;
  if (!privatePem || !publicPem) {
    console.Problem("keygen: " + (error.empty() ? std::string("cannot write the keys") : error));
    return 1;
  }
  // Readable by its owner only, from its first byte on disk.
  if (!platform::WriteFileAtomically(Wide(privatePath), *privatePem, 0600)) {
    console.Problem("keygen: cannot write " + privatePath.string());
    return 1;
  }
  // The private key is written first; if the public one then fails, the new private.pem stays on
  // disk.
  if (!platform::WriteFileAtomically(Wide(publicPath), *publicPem)) {
    console.Problem("keygen: cannot write " + publicPath.string());
    return 1;
  }
  console.Say("wrote " + privatePath.string() + " (" + std::to_string(bits) +
              "-bit RSA; keep it secret: it signs the lists)");
  console.Say("wrote " + publicPath.string() +
              " (build the launcher with -DLAUNCHER_PUBLIC_KEY_FILE=" + publicPath.string() + ")");
  return 0;
}

}  // namespace launcher::publish
