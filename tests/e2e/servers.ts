import { mkdirSync } from "node:fs";
import path from "node:path";

// The test servers that scripts/test-env started; a missing one fails the run.
export function serverEnv(name: string): string {
  const value = process.env["ZARN_TEST_" + name];
  if (!value) throw new Error("ZARN_TEST_" + name + " is not set: start the test servers with scripts/test-env");
  return value;
}

export const testServers = () => ({
  mysql: {
    host: serverEnv("MYSQL_HOST"),
    port: serverEnv("MYSQL_PORT"),
    user: serverEnv("MYSQL_USER"),
    password: serverEnv("MYSQL_PASSWORD"),
    database: serverEnv("MYSQL_DATABASE"),
  },
  pg: {
    host: serverEnv("PG_HOST"),
    user: serverEnv("PG_USER"),
    password: serverEnv("PG_PASSWORD"),
    database: serverEnv("PG_DATABASE"),
    openGaussPort: serverEnv("OPENGAUSS_PORT"),
    kingbasePort: serverEnv("KINGBASE_PORT"),
  },
});

// Screenshots of a page-test run, kept with the run's other screenshots (scripts/test-frontend
// points $ZARN_SCREENSHOT_DIR into the build folder), else beside the program.
export function artifactPath(name: string): string {
  const program = process.env.ZARN_EXECUTABLE ?? "";
  const base = process.env.ZARN_SCREENSHOT_DIR ?? path.join(path.dirname(path.dirname(program)), "screenshots");
  const folder = path.join(base, "pages");
  mkdirSync(folder, { recursive: true });
  return path.join(folder, name);
}
