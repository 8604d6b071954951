/*
 * The floor: the least a line-based JSON-RPC server can do. It reads one
 * line at a time and answers every line that carries an id with one fixed
 * result line echoing that id, flushed at once. No JSON parsing: the id is
 * copied textually from the first "\"id\":" in the line. Lines without an
 * id (notifications) get no reply. Ends at end of input with status 0.
 */
#define _POSIX_C_SOURCE 200809L
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Returns the length of the id value that starts at `p`: a string with its
 * quotes (backslash escapes skipped), or anything else up to the next ',',
 * '}' or white space. */
static size_t id_length(const char *p, const char *end) {
  const char *q = p;
  if (q < end && *q == '"') {
    for (++q; q < end && *q != '"'; ++q)
      if (*q == '\\' && q + 1 < end) ++q;
    return (size_t)(q < end ? q + 1 - p : q - p);
  }
  while (q < end && *q != ',' && *q != '}' && *q != ' ' && *q != '\t' && *q != '\r' && *q != '\n') ++q;
  return (size_t)(q - p);
}

int main(void) {
  static const char key[] = "\"id\":";
  char *line = NULL;
  size_t capacity = 0;
  ssize_t n;
  while ((n = getline(&line, &capacity, stdin)) != -1) {
    const char *end = line + n;
    const char *at = strstr(line, key);
    if (at == NULL) continue;
    const char *value = at + sizeof key - 1;
    while (value < end && (*value == ' ' || *value == '\t')) ++value;
    size_t length = id_length(value, end);
    if (length == 0) continue;
    fputs("{\"jsonrpc\":\"2.0\",\"id\":", stdout);
    fwrite(value, 1, length, stdout);
    fputs(",\"result\":{}}\n", stdout);
    fflush(stdout);
  }
  free(line);
  return 0;
}
