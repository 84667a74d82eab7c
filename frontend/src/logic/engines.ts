// The engines in the order the user picks them everywhere, with the prefill of new connections.
export const ENGINES = ["OceanBase", "KingbaseES", "openGauss"] as const;
export type Engine = (typeof ENGINES)[number];

export interface EngineDefaults {
  port: number;
  version: string;
  mode: string;
}

export const ENGINE_DEFAULTS: Record<Engine, EngineDefaults> = {
  OceanBase: { port: 2881, version: "4.6.0.1", mode: "MySQL 兼容" },
  KingbaseES: { port: 54321, version: "V008R030C011", mode: "MySQL 语义" },
  openGauss: { port: 5432, version: "7.0.0 LTS", mode: "B 模式" },
};
