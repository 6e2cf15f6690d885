// Hand-over of a dataset reference from the dataset pages to the chat composer.
const KEY = "nolvaai:pending-dataset-reference";
export const DATASET_REFERENCE_EVENT = "nolvaai:dataset-reference";

export function queueDatasetReference(reference: unknown) {
  try {
    sessionStorage.setItem(KEY, `[[data:${JSON.stringify(reference)}]]`);
  } catch {
    return;
  }
  window.dispatchEvent(new Event(DATASET_REFERENCE_EVENT));
}

export function takeDatasetReference(): string | undefined {
  try {
    const token = sessionStorage.getItem(KEY);
    sessionStorage.removeItem(KEY);
    return token ?? undefined;
  } catch {
    return undefined;
  }
}
