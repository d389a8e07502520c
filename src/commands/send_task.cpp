// The task that send_to_peer starts.
