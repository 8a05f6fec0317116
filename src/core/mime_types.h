/**
 * @file src/core/mime_types.h
 * @brief The MIME types of the files the host serves, by extension.
 */
#pragma once

#include <map>
#include <string_view>

/**
 * File extension (without the dot, lower case, compared exactly) to the
 * "Content-Type" sent with the file. Filled at static initialisation and
 * never changed, so any thread may read it.
 */
extern const std::map<std::string_view, std::string_view> mime_type_map;
