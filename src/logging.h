/**
 * @file src/logging.h
 * @brief The six process-wide severity loggers shared by every module.
 *
 * Write a line with `BOOST_LOG(info) << "Text [" << value << ']';`. The level
 * test happens when the record is opened, so text below the minimum level is
 * never built.
 */
#pragma once

#include <boost/log/common.hpp>
#include <boost/log/sources/severity_logger.hpp>

using severity_logger_t = boost::log::sources::severity_logger<int>;

extern severity_logger_t verbose;
extern severity_logger_t debug;
extern severity_logger_t info;
extern severity_logger_t warning;
extern severity_logger_t error;
extern severity_logger_t fatal;
