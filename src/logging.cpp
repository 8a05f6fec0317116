/*
 * Gives each logger a fixed default severity, rising from 0 for verbose to 5 for fatal, which its
 * records carry.
 */
#include "src/logging.h"

severity_logger_t verbose(boost::log::keywords::severity = 0);
severity_logger_t debug(boost::log::keywords::severity = 1);
severity_logger_t info(boost::log::keywords::severity = 2);
severity_logger_t warning(boost::log::keywords::severity = 3);
severity_logger_t error(boost::log::keywords::severity = 4);
severity_logger_t fatal(boost::log::keywords::severity = 5);
