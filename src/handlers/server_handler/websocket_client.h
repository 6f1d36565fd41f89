#pragma once

// The library's websocket client, declared for headers that only hold it by pointer.
namespace web {
namespace websockets {
namespace client {
class websocket_callback_client;
}
}  // namespace websockets
}  // namespace web

using WebsocketClient = web::websockets::client::websocket_callback_client;
