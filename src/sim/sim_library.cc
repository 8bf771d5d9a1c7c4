// Keeps the simulated device's library non-empty while its parts are being written.
