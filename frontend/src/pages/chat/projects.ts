// The chat page reads projects from the shared store.
export { useProjects, type Project } from "@/stores/useProjects";
