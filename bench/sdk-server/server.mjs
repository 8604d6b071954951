// The smallest useful stdio MCP server on the official TypeScript SDK: one
// tool, and the SDK's own handling of initialize, ping and tools/list. The
// benchmark compares kestrune-mcp against it.
import { McpServer } from "@modelcontextprotocol/sdk/server/mcp.js";
import { StdioServerTransport } from "@modelcontextprotocol/sdk/server/stdio.js";
import { z } from "zod";

const server = new McpServer({ name: "bench-sdk-server", version: "1.0.0" });

server.registerTool(
  "echo",
  {
    description: "Returns the text it was given.",
    inputSchema: { text: z.string().describe("The text to return.") },
  },
  async ({ text }) => ({ content: [{ type: "text", text }] }),
);

await server.connect(new StdioServerTransport());
