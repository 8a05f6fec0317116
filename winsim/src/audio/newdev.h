/**
 * @file winsim/src/audio/newdev.h
 * @brief The simulated "newdev.dll" that installs the virtual speakers.
 */
#pragma once

namespace winsim::audio::model {

  /// Installs "newdev.dll" as a simulated module exporting DiInstallDriverW.
  void install_newdev_module();

}  // namespace winsim::audio::model
