/**
 * @file winsim/src/modules/module_names.h
 * @brief How the loader compares module names and turns them into Linux paths.
 */
#pragma once

#include <string>
#include <string_view>

namespace winsim::modules {

  /// The name in the form the loader compares: ASCII lower case, '\' as the
  /// only separator, ".dll" added when the file name has no extension (a
  /// trailing '.' means "no extension" and is dropped).
  std::string fold_module_name(std::string_view utf8_name);

  /// True when a folded name names the same module as a requested folded
  /// name: full paths must be equal; when either is a bare name, the file
  /// names must be.
  bool module_name_matches(std::string_view folded, std::string_view requested);

  /// The name as a Linux path: '\' becomes '/', and ".dll" is added as in
  /// fold_module_name. Case is kept, since Linux file names are
  /// case-sensitive.
  std::string linux_library_path(std::string_view utf8_name);

  /// True for "/x", "\x" and "C:\x" forms.
  bool is_full_path(std::string_view utf8_name);

}  // namespace winsim::modules
