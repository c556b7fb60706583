#pragma once

// The process's one channel to the subscription server.
class OrvelClient {
public:
    OrvelClient() = default;
};
