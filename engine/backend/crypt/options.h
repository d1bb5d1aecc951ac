// The settings of an encryption remote, filled by their configuration keys.
#pragma once

#include <string>
#include <tuple>

#include "fs/config/configstruct/configstruct.h"

namespace ferrow::backend::crypt {

// The initialisers are the values of an Options that no configuration has touched. Remote and both
// passwords start empty.
struct Options {
  std::string Remote;
  // Held as plain text, as is FilenameEncoding. This struct does not check either value, so an
  // unknown one is not refused here.
  std::string FilenameEncryption = "standard";
  bool DirectoryNameEncryption = true;
  bool NoDataEncryption = false;
  // Both passwords stay in obscured form in this struct, so code that derives keys from them must
  // reveal them first.
  std::string Password;   // obscured
  std::string Password2;  // obscured; the salt
  bool ServerSideAcrossConfigs = false;
  bool ShowMapping = false;
  bool PassBadBlocks = false;
  std::string FilenameEncoding = "base32";
  std::string Suffix = ".bin";
  bool StrictNames = false;

  // Ties each configuration key to the member it fills. A new setting needs both a member above
  // and an entry here, or its key has no link to the member. A tuple is used because string and
  // bool members have different pointer types.
  static constexpr auto Fields() {
    using fs::config::configstruct::Field;
    return std::tuple{Field{"remote", &Options::Remote, "Remote"},
                      Field{"filename_encryption", &Options::FilenameEncryption, "FilenameEncryption"},
                      Field{"directory_name_encryption", &Options::DirectoryNameEncryption, "DirectoryNameEncryption"},
                      Field{"no_data_encryption", &Options::NoDataEncryption, "NoDataEncryption"},
                      Field{"password", &Options::Password, "Password"},
                      Field{"password2", &Options::Password2, "Password2"},
                      Field{"server_side_across_configs", &Options::ServerSideAcrossConfigs, "ServerSideAcrossConfigs"},
                      Field{"show_mapping", &Options::ShowMapping, "ShowMapping"},
                      Field{"pass_bad_blocks", &Options::PassBadBlocks, "PassBadBlocks"},
                      Field{"filename_encoding", &Options::FilenameEncoding, "FilenameEncoding"},
                      Field{"suffix", &Options::Suffix, "Suffix"},
                      Field{"strict_names", &Options::StrictNames, "StrictNames"}};
  }
};

}  // namespace ferrow::backend::crypt
