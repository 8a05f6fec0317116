/**
 * @file src/http/simple_web/server_http.h
 * @brief The plain HTTP server of the server layer.
 */
#pragma once

#include "src/http/simple_web/server_base.h"

namespace SimpleWeb {
  using HTTP = asio::ip::tcp::socket;

  template<class socket_type>
  class Server;

  template<>
  class Server<HTTP>: public ServerBase<HTTP> {
  public:
    Server():
        ServerBase<HTTP>(80) {}

  protected:
    void accept() override {
      auto connection = create_connection(*io_service);
      acceptor->async_accept(*connection->socket, [this, connection](const error_code &ec) {
        auto lock = connection->handler_runner->continue_lock();
        if (!lock) {
          return;
        }
        if (auto session = on_accept(connection, ec)) {
          read(session);
        }
      });
    }
  };
}  // namespace SimpleWeb
