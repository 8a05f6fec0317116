/**
 * @file src/core/json_input.h
 * @brief JSON that arrives from the network or from files: refused when
 *        nested deeper than a fixed limit, before any reader builds it.
 *
 * Readers and writers of JSON trees (serialising, copying, comparing, and
 * Boost.PropertyTree's parser and tree) recurse once per level, so a
 * document nested tens of thousands of levels deep would end the process
 * with a stack overflow. Every JSON text from outside passes through here
 * first; no configuration, application or state file needs more than a
 * handful of levels.
 */
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string_view>

#include <nlohmann/json.hpp>

namespace json_input {
  /** Deepest nesting of arrays and objects accepted; the outermost value is level 1. */
  inline constexpr std::size_t max_nesting = 64;

  /** The text of `nesting_error`. */
  inline constexpr const char *nesting_message = "JSON nested deeper than 64 levels";

  /** A document nested deeper than `max_nesting`. */
  class nesting_error: public std::runtime_error {
  public:
    nesting_error():
        std::runtime_error {nesting_message} {}
  };

  /**
   * @brief True when no array or object in `text` opens deeper than
   *        `max_nesting`; brackets inside strings do not count.
   *
   * Says nothing else about the text: a text that is no JSON at all may
   * pass, for the reader to refuse.
   */
  bool nesting_within_limit(std::string_view text);

  /**
   * @brief The whole text parsed strictly (no comments, nothing after the value).
   * @throws nesting_error when nested deeper than `max_nesting`, before any
   *         value is built; nlohmann::json::parse_error for text that is no JSON or holds a
   *         number no double can hold.
   */
  nlohmann::json parse(std::string_view text);
}  // namespace json_input
