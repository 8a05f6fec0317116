/**
 * @file src/http/simple_web/server_http.h
 * @brief The plain HTTP server of the server layer.
 */
#pragma once

#include "src/http/simple_web/server_base.h"

namespace SimpleWeb {
  extern template class ServerBase<HTTP>;

  template<>
  class Server<HTTP>: public ServerBase<HTTP> {
  public:
    Server();

  protected:
    void accept() override;
  };
}  // namespace SimpleWeb
