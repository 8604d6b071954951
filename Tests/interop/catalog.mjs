// What both client suites expect of the helper's tool catalog and of its
// answer when no speech server is announced.
export const expectedTools = [
  "speak", "stop_speaking", "read_in_reader", "queue_speech", "list_profiles",
  "list_voices", "save_audio", "create_audiobook", "audiobook_status", "cancel_audiobook",
];

export const notRunning =
  "Kestrune is not running, or its Local speech server is off. Open Kestrune > Settings > General.";
