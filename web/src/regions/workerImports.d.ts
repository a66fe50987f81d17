// Vite's worker imports: the module's default export starts the bundled worker.
declare module "*?worker&inline" {
  const WorkerFactory: { new (options?: { name?: string }): Worker };
  export default WorkerFactory;
}
